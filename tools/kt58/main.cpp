// kt58: placeholder until the subcommands exist.
#include <cstdio>
int main() { std::puts("kt58"); return 0; }
