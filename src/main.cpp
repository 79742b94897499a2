// kerno: start-up placeholder until the service lands.
int main() { return 0; }
