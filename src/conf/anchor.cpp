// conf subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int conf_anchor = 0; }
