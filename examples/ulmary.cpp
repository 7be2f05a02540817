// Connects a pulse-AWG driver to one board and says whether the board
// answers: the driver builds the board object, opens it and asks for a
// register readback up to three times. Nothing else is sent.
//
//   ulmary [--boards FILE] [BOARD]
//
// FILE is the boards file (default: boards.json in the working directory).
// BOARD is the board name, a key of the file's "boards"; without it the
// file's "pulse_awg_board" names the board. Exits 0 when the board answered,
// 1 with the error on standard error when the connection failed (for a
// silent board: "无法连接至设备, 驱动程序关闭"; for a BOARD the file does not
// hold, the driver's "无法识别的设备名：<BOARD>"), 2 for a usage or
// boards-file error: a file that is missing or refused, or a
// "pulse_awg_board" that is missing (with no BOARD) or names no board of
// the file.
//
// Built with the examples: cmake --build build --target ulmary, then
// ./build/examples/ulmary --boards boards.json.
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <ferrask/platform/config.hpp>
#include <ferrask/ptessmor.hpp>

namespace {

constexpr const char* kUsage = "usage: ulmary [--boards FILE] [BOARD]";

struct Arguments {
    std::filesystem::path boards = "boards.json";
    std::optional<std::string> board;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--boards" && i + 1 < argc) {
            args.boards = argv[++i];
        } else if (!a.starts_with("-") && !args.board) {
            args.board = std::string(a);
        } else {
            return std::nullopt;
        }
    }
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    std::string board;
    try {
        ferrask::platform::loadBoardsFile(args->boards);
        const auto cfg = ferrask::platform::configSnapshot();
        if (args->board) {
            board = *args->board;
        } else if (!cfg.pulse_awg_board) {
            std::cerr << "no board: give one as an argument or set \"pulse_awg_board\" in " << args->boards.string()
                      << '\n';
            return 2;
        } else if (!cfg.board(*cfg.pulse_awg_board)) {
            std::cerr << args->boards.string() << ": \"pulse_awg_board\" names \"" << *cfg.pulse_awg_board
                      << "\", which is not a board of its \"boards\"\n";
            return 2;
        } else {
            board = *cfg.pulse_awg_board;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }

    try {
        ferrask::drivers::PTessmor pawg;
        pawg.connect(board);
        std::cout << board << ": connected\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
