// Process entry of postern.
int main() { return 0; }
