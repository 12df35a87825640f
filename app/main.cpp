// Entry of the varnolt executable.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("varnolt: print server (start-up is being assembled)\n");
    return 0;
}
