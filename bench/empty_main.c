/* The peer of the verify-file benchmark: a process that starts and ends. */
int main(void) { return 0; }
