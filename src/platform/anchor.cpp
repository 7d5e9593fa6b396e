// platform subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int platform_anchor = 0; }
