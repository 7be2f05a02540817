// The boards files shown in docs/configuration.md load as written, and each
// gives every board it names what its transport needs.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ferrask/infrastructure/endpoint.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/skelvin/skelvin.hpp>
#include "support/temp_dir.hpp"

namespace fi = ferrask::infrastructure;
namespace fp = ferrask::platform;
namespace fs = std::filesystem;

namespace {

// Pulls the JSON examples out of the configuration document, writes each to a scratch folder and
// loads it as a boards file. The loaded snapshot is then checked board by board: the endpoint must
// resolve, and settings that a version or transport depends on must be there. The path climbs from
// this source file through infrastructure and tests to the top folder, then down into docs.
const fs::path kDoc = fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "configuration.md";

// The bodies of the document's ```json blocks, in order.
std::vector<std::string> jsonBlocks(const fs::path& doc) {
    std::ifstream in(doc);
    std::vector<std::string> blocks;
    std::string line;
    std::ostringstream body;
    bool inside = false;
    while (std::getline(in, line)) {
        // The fence has to match the whole line, so an indented fence or one with trailing text
        // opens no block.
        if (!inside && line == "```json") {
            inside = true;
            body.str("");
        } else if (inside && line == "```") {
            inside = false;
            blocks.push_back(body.str());
        } else if (inside) {
            body << line << "\n";
        }
    }
    // A block left open is not in the result, so without this check the last example could drop
    // out unnoticed.
    EXPECT_FALSE(inside) << "a block is not closed";
    return blocks;
}

class ConfigurationDoc : public ::testing::Test {
protected:
    // Loading a boards file changes the process-wide configuration, which later tests must not
    // inherit.
    void TearDown() override { fp::config() = fp::Config{}; }
    ferrask::testsupport::TempDir dir_{"ferrask_configuration_doc"};
};

TEST_F(ConfigurationDoc, EveryExampleLoadsAndResolvesEachBoard) {
    ASSERT_TRUE(fs::exists(kDoc)) << kDoc;
    const auto blocks = jsonBlocks(kDoc);
    ASSERT_GE(blocks.size(), 5u) << "one example per board class";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("example " + std::to_string(i + 1) + ":\n" + blocks[i]);
        const fs::path file = dir_ / ("example" + std::to_string(i) + ".json");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is loaded.
        std::ofstream(file) << blocks[i];
        ASSERT_NO_THROW(fp::loadBoardsFile(file));
        const fp::Config cfg = fp::configSnapshot();
        ASSERT_FALSE(cfg.boards.empty());
        for (const auto& [name, board] : cfg.boards) {
            SCOPED_TRACE(name);
            EXPECT_NO_THROW(fi::resolveEndpoint(name, cfg, {}));
            if (cfg.version == "v5") {
                EXPECT_TRUE(board.period) << "an RFSoC ADC board needs its period";
            }
            if (board.socket_type == "pivrane") {
                EXPECT_TRUE(cfg.services.pivrane_authkey);
            }
        }
        if (cfg.max_jt_index) {
            EXPECT_NO_THROW(ferrask::skelvin::Skelvin());
        }
        if (cfg.pulse_awg_board) {
            EXPECT_TRUE(cfg.boards.contains(*cfg.pulse_awg_board));
        }
    }
}

}  // namespace
