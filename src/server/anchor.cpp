// server subsystem library anchor: keeps the library non-empty while the folder grows.
namespace ost { int server_anchor = 0; }
