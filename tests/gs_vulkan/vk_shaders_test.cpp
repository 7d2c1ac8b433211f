// The embedded SPIR-V modules pass the SPIR-V validator of spirv-tools for Vulkan 1.0
// and carry the stage and the "main" entry point bring-up expects.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "gs/vulkan/vk_impl.h"
#include "tests/support/test_support.h"

namespace {

// Writes each embedded module to a temporary file and hands it to the SPIR-V command line tools.
// The first test checks the raw words, runs the validator and looks for the entry point; the
// second searches the disassembly for the names, locations, bindings and offsets the pipelines
// use. The searches are plain text matches on names such as %main and %inPosition, which the
// disassembler takes from the debug names in the module. A module stripped of those names would
// still be valid but would fail here.
TEST(VulkanShaders, EmbeddedModulesAreValidSpirv) {
    const std::string validator = lqtest::onPath("spirv-val");
    const std::string disassembler = lqtest::onPath("spirv-dis");
    lqtest::TempDir dir;
    for (const EmbeddedShader& s : embeddedShaders()) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.bytes % 4, 0u);
        // The SPIR-V header alone is five words, 20 bytes, so a usable module must be longer. This
        // is asserted before the first word is read.
        ASSERT_GT(s.bytes, 20u);
        EXPECT_EQ(s.words[0], 0x07230203u);  // the SPIR-V magic
        const std::filesystem::path file = dir / (std::string(s.name) + ".spv");
        // The length is passed explicitly because a module contains zero bytes, which would end a
        // C string early.
        lqtest::writeFile(file, std::string(reinterpret_cast<const char*>(s.words), s.bytes));
        const lqtest::ProcessResult val = lqtest::runProcess(validator, {"--target-env", "vulkan1.0", file.string()});
        EXPECT_EQ(val.exitCode, 0) << val.out << val.err;
        const lqtest::ProcessResult dis = lqtest::runProcess(disassembler, {file.string()});
        // Asserted, unlike the validator's result, because the search below means nothing without
        // a disassembly.
        ASSERT_EQ(dis.exitCode, 0) << dis.err;
        // Names without ".vert" are checked as fragment shaders, so a module for another stage
        // needs its own case here.
        const bool vertex = std::string(s.name).find(".vert") != std::string::npos;
        EXPECT_NE(dis.out.find(vertex ? "OpEntryPoint Vertex %main \"main\"" : "OpEntryPoint Fragment %main \"main\""),
                  std::string::npos)
            << dis.out.substr(0, 600);
    }
}

// The interfaces the pipelines rely on, as the disassembler shows them.
TEST(VulkanShaders, ModulesHaveTheirInterfaces) {
    const std::string disassembler = lqtest::onPath("spirv-dis");
    // Keyed by module name; each string must occur somewhere in that module's disassembly, in no
    // particular order.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"gs.vert",
         {"%inPosition Location 0", "%inDepth Location 1", "%inColour Location 2", "%inTexCoord Location 3",
          "%inFog Location 4", "%outColour Location 0", "%outTexCoord Location 1", "%outFog Location 2",
          "%DrawPushConstants Block"}},
        {"gs.frag",
         {"OriginUpperLeft", "%inColour Centroid", "%inTexCoord Centroid", "%inFog Centroid", "%inFog Location 2",
          "%outColour Index 0", "%outBlend Index 1", "%outBlend Location 0", "%textureImage Binding 0",
          "%destinationImage Binding 1", "%DrawPushConstants 10 Offset 56"}},
        {"fullscreen.vert", {"BuiltIn VertexIndex"}},
        {"depth_copy.frag", {"OriginUpperLeft", "BuiltIn FragDepth", "%sourceDepth Binding 0", "%DepthCopyConstants 3 Offset 24"}},
        {"depth_to_layer.frag", {"OriginUpperLeft", "%sourceDepth Binding 0", "%outLayer Location 0"}},
        {"depth_to_layer_ms.frag", {"OriginUpperLeft", "%sourceDepth Binding 0", "%outLayer Location 0"}},
        {"layer_coverage.frag",
         {"OriginUpperLeft", "%inColour Centroid", "%inTexCoord Centroid", "%inTexCoord Location 1",
          "%textureImage Binding 0", "%outColour Location 0", "%DrawPushConstants 10 Offset 56"}},
    };
    // The multisampled sources are multisampled images without a sampler.
    const std::map<std::string, std::string> imageType = {
        {"depth_copy.frag", "OpTypeImage %float 2D 0 0 1 1 Unknown"},
        {"depth_to_layer.frag", "OpTypeImage %float 2D 0 0 0 1 Unknown"},
        {"depth_to_layer_ms.frag", "OpTypeImage %float 2D 0 0 1 1 Unknown"},
    };
    lqtest::TempDir dir;
    // A new module without an entry in the table fails here, before the at() call below would
    // throw for its unknown name.
    ASSERT_EQ(embeddedShaders().size(), expected.size());
    for (const EmbeddedShader& s : embeddedShaders()) {
        SCOPED_TRACE(s.name);
        const std::filesystem::path file = dir / (std::string(s.name) + ".spv");
        lqtest::writeFile(file, std::string(reinterpret_cast<const char*>(s.words), s.bytes));
        const lqtest::ProcessResult dis = lqtest::runProcess(disassembler, {file.string()});
        ASSERT_EQ(dis.exitCode, 0) << dis.err;
        EXPECT_NE(dis.out.find("OpCapability Shader"), std::string::npos);
        for (const std::string& needle : expected.at(s.name)) EXPECT_NE(dis.out.find(needle), std::string::npos) << needle;
        // Only the modules that read depth are listed. The third number after "2D" is the
        // multisample flag, the one difference between depth_to_layer.frag and
        // depth_to_layer_ms.frag.
        if (auto it = imageType.find(s.name); it != imageType.end()) {
            EXPECT_NE(dis.out.find(it->second), std::string::npos) << it->second;
        }
    }
}

}  // namespace
