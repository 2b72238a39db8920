// The floor of any design: frames every packet of a keyring (headers read,
// bodies handed out as views and ignored) and does nothing else.
//   frame_only FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "io/fd_stream.hpp"
#include "packet/packet_reader.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    FdSource source(fd);
    PacketReader reader(source);
    Packet packet{};
    unsigned long packets = 0;
    while (reader.next(&packet) == ReadResult::PACKET) ++packets;
    close(fd);
    printf("%lu packets\n", packets);
    return 0;
}
