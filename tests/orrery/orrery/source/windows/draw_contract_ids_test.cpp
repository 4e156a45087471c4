// The draw contracts' interface ids against their text form: renderers,
// presenters and every draw context compare these 16-byte values, so one
// wrong byte makes a context answer "no such interface" to its caller.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "orrery/orrery/source/windows/draw_contracts.h"
#include "tests/support/guid_text.h"
#include "tests/support/hex.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace Orrery;

struct IdCase {
    const char* name;
    const IID* id;
    const char* text;
};

const IdCase kIds[] = {
    {"IDrawContext", &IID_IDrawContext, "C6272AA2-A36B-469D-BC10-5FB7CD0F1210"},
    {"IDrawContextD3d11", &IID_IDrawContextD3d11, "BB923CE3-6178-43AB-824B-BE21C43B9EA7"},
    {"IDrawContextD3d9", &IID_IDrawContextD3d9, "440F6364-A353-4792-99B2-B5660273D946"},
    {"IDrawContextGDI", &IID_IDrawContextGDI, "13445C70-C889-4846-8115-250873CAE0B0"},
    {"IDrawContextAccel", &IID_IDrawContextAccel, "F21AEF4C-06BE-46CB-9EAC-8609C623ACFE"},
    {"IDrawContext_AlphaMaskSupport", &IID_IDrawContext_AlphaMaskSupport, "03FBE7B6-2B62-481F-AEE1-4B70B7260E16"},
    {"IDrawPicture", &IID_IDrawPicture, "1175CA22-850C-4246-9F97-C18968D0D650"},
    {"IDrawPicture_AlphaMask", &IID_IDrawPicture_AlphaMask, "100CBB35-9BE2-4DA5-8FE2-55C5E644B3D7"},
};

TEST(DrawContractIds, EveryIdHasTheBytesOfItsTextForm) {
    std::vector<std::string> texts;
    for (const IdCase& c : kIds) texts.emplace_back(c.text);
    std::string error;
    const auto expected = test_support::guid_bytes_hex(texts, &error);
    if (expected.empty()) VANTOR_SKIP_OR_FAIL() << "python3 cannot run: " << error;
    for (size_t i = 0; i < std::size(kIds); ++i) {
        EXPECT_EQ(test_support::to_hex(kIds[i].id, sizeof(IID)), expected[i])
            << kIds[i].name << " {" << kIds[i].text << "}";
    }
}

}  // namespace
