// Owner of the window tests' precompiled headers: a program that does
// nothing, compiled with the flags of a window test program.
int main() { return 0; }
