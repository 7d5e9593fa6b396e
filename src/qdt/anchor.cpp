// qdt subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int qdt_anchor = 0; }
