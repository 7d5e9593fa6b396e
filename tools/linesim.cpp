// Placeholder until the line simulator lands.
int main() { return 0; }
