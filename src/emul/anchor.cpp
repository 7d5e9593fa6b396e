// emul subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int emul_anchor = 0; }
