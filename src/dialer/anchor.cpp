// dialer subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int dialer_anchor = 0; }
