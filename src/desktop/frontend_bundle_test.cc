// The window's asset server over the embedded front end: every file the
// build made is served, byte for byte, with the type its embedding gave it,
// the chunks the page loads later (the terminal emulator's) as well.
#include <gtest/gtest.h>

#include <string>

#include "desktop/shell/assets.h"
#include "frontend/frontend.h"

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
namespace {

TEST(FrontendBundle, TheAssetServerServesEveryEmbeddedFileWithItsType) {
  const shell::Handler serve = shell::AssetServer(FrontendBundle());
  int chunks = 0;
  for (const auto& f : frontend::Files()) {
    SCOPED_TRACE(std::string(f.path));
    shell::Request req;
    req.method = "GET";
    req.path = "/" + std::string(f.path);
    shell::Response resp;
    serve(req, resp);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers["Content-Type"], f.content_type);
    EXPECT_TRUE(resp.body == f.bytes);
    chunks += f.path.starts_with("chunks/");
  }
  EXPECT_GT(chunks, 0) << "the terminal emulator is no chunk of its own";
}

}  // namespace
}  // namespace vorlan::desktop
