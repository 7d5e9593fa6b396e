// interp subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int interp_anchor = 0; }
