// The flash emulator's layout files: the geometry sidecar written beside an
// image reads back as the same geometry.
#include <gtest/gtest.h>

#include <string>

#include "testbed/flashemu/layout.h"

namespace {

struct SidecarCase {
    const char *what;
    std::string text;
};

class LayoutSidecar : public testing::TestWithParam<SidecarCase> {};

TEST_P(LayoutSidecar, ReadsBackAsTheSameGeometry)
{
    flashemu::Layout layout, again;
    std::string error;
    ASSERT_TRUE(flashemu::ParseLayout(GetParam().text, ".", &layout, &error)) << error;
    const std::string sidecar = flashemu::FormatLayout(layout);
    ASSERT_TRUE(flashemu::ParseLayout(sidecar, ".", &again, &error)) << error << "\n" << sidecar;
    EXPECT_EQ(again.fisPart, layout.fisPart);
    ASSERT_EQ(again.parts.size(), layout.parts.size());
    for (size_t i = 0; i < layout.parts.size(); ++i) {
        EXPECT_EQ(again.parts[i].name, layout.parts[i].name);
        EXPECT_EQ(again.parts[i].base, layout.parts[i].base);
        EXPECT_EQ(again.parts[i].size, layout.parts[i].size);
        EXPECT_EQ(again.parts[i].mtd, layout.parts[i].mtd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutSidecar,
    testing::Values(
        SidecarCase{"plain", "chip_size=1M erase_size=64K\npart name=\"FIS Directory\" base=0xF0000 size=64K\n"},
        // A name longer than any line buffer used to cut the sidecar's
        // settings line and join the first partition to it.
        SidecarCase{"long_fis_name", "chip_size=1M erase_size=64K fis=" + std::string(600, 'd') +
                                         "\npart name=\"RedBoot\" base=0 size=64K\n"},
        SidecarCase{"name_of_16", "chip_size=1M erase_size=64K\npart name=\"0123456789abcdef\" base=0 size=64K\n"},
        SidecarCase{"name_with_nul",
                    std::string("chip_size=1M erase_size=64K\npart name=\"a\0b\" base=0 size=64K\n", 60)}),
    [](const testing::TestParamInfo<SidecarCase> &i) { return std::string(i.param.what); });

}  // namespace
