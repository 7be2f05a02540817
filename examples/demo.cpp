// Builds a command packet and a jump-table style header with the codecs and
// writes it to out/, with no board attached.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "infrastructure/transcoding.hpp"
#include "platform/generator.hpp"

int main() {
    namespace fs = std::filesystem;
    fs::create_directories("out");
    ferrask::platform::Generator packet(16);
    packet.setDoubleBytes(0, 0x0102);
    packet.setThreeBytes(2, 64);
    packet.setWord(5, 1000);
    const auto counters = ferrask::infrastructure::uto4bLE(5);
    packet.setBytes(12, counters);
    const auto bytes = packet.getPayload();
    std::ofstream("out/packet.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string hex;
    for (auto b : bytes) hex += fmt::format("{:02x} ", b);
    std::cout << "out/packet.bin: " << hex << "\n";
    return 0;
}
