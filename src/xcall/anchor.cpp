// xcall subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int xcall_anchor = 0; }
