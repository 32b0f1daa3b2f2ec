/* The command the benchmark times: a statically linked program that does nothing. */
int main(void) { return 0; }
