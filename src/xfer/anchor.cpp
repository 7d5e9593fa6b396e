// xfer subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int xfer_anchor = 0; }
