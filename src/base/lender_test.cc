#include "base/lender.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

// Records the thread its destructor ran on.
struct Recorded {
  explicit Recorded(std::thread::id* where) : where_(where) {}
  ~Recorded() { *where_ = std::this_thread::get_id(); }
  std::thread::id* where_;
};

// A thread that still holds a lent copy when the owner lets go used to be
// the one to destroy the object, wherever it was; now the owner waits for it
// and the destructor runs on the owner's thread.
TEST(Lender, TheObjectIsDestroyedWhereItsOwnerRecallsItNotWhereALentCopyWasLastHeld) {
  std::thread::id destroyedOn;
  Lender<Recorded> lender(std::make_shared<Recorded>(&destroyedOn));
  std::weak_ptr<Recorded> weak = lender.Lend();

  std::promise<void> holding, release;
  std::thread borrower([copy = lender.Lend(), &holding, f = release.get_future()]() mutable {
    holding.set_value();
    f.wait();
    copy.reset();
  });
  holding.get_future().wait();

  std::thread owner([&] {
    EXPECT_TRUE(lender.Recall(60s));
    lender.TakeOwner().reset();
  });
  const std::thread::id ownerID = owner.get_id();
  release.set_value();
  borrower.join();
  owner.join();
  EXPECT_EQ(destroyedOn, ownerID);
  EXPECT_TRUE(weak.expired());
}

TEST(Lender, ARecallAnswersFalseWhileACopyIsKeptAndNoNewCopyStartsAfterIt) {
  std::thread::id destroyedOn;
  Lender<Recorded> lender(std::make_shared<Recorded>(&destroyedOn));
  std::shared_ptr<Recorded> kept = lender.Lend();
  std::weak_ptr<Recorded> weak = kept;
  EXPECT_FALSE(lender.Recall(10ms));
  EXPECT_EQ(lender.Lend(), nullptr);
  // The kept copy does not own the object.
  EXPECT_EQ(destroyedOn, std::thread::id());
  kept.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(destroyedOn, std::thread::id());
  EXPECT_TRUE(lender.Recall(0ms));
  lender.TakeOwner().reset();
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace vorlan::base
