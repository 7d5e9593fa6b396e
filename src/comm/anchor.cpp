// comm subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int comm_anchor = 0; }
