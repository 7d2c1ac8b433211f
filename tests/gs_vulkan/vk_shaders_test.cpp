// The embedded SPIR-V modules pass the SPIR-V validator of spirv-tools for Vulkan 1.0
// and carry the stage and the "main" entry point bring-up expects.

#include <gtest/gtest.h>

#include "gs/vulkan/vk_impl.h"
#include "tests/support/test_support.h"

namespace {

TEST(VulkanShaders, EmbeddedModulesAreValidSpirv) {
    const std::string validator = lqtest::onPath("spirv-val");
    const std::string disassembler = lqtest::onPath("spirv-dis");
    lqtest::TempDir dir;
    for (const EmbeddedShader& s : embeddedShaders()) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.bytes % 4, 0u);
        ASSERT_GT(s.bytes, 20u);
        EXPECT_EQ(s.words[0], 0x07230203u);  // the SPIR-V magic
        const std::filesystem::path file = dir / (std::string(s.name) + ".spv");
        lqtest::writeFile(file, std::string(reinterpret_cast<const char*>(s.words), s.bytes));
        const lqtest::ProcessResult val = lqtest::runProcess(validator, {"--target-env", "vulkan1.0", file.string()});
        EXPECT_EQ(val.exitCode, 0) << val.out << val.err;
        const lqtest::ProcessResult dis = lqtest::runProcess(disassembler, {file.string()});
        ASSERT_EQ(dis.exitCode, 0) << dis.err;
        const bool vertex = std::string(s.name).find(".vert") != std::string::npos;
        EXPECT_NE(dis.out.find(vertex ? "OpEntryPoint Vertex %main \"main\"" : "OpEntryPoint Fragment %main \"main\""),
                  std::string::npos)
            << dis.out.substr(0, 600);
    }
}

}  // namespace
