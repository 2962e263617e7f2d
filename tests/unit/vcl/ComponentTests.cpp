// Component ownership and state: an owner frees what it owns, newest first, and everything still
// alive is marked as being destroyed before the first of them is freed.
#include "vcl/Classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vcl::csDesigning;
using vcl::csDestroying;
using vcl::csLoading;
using vcl::TComponent;

// Components that log their destruction and, at that moment, whether every component of the
// test that is still alive is already marked as being destroyed.
struct Registry {
  std::vector<TComponent *> alive;
  std::vector<std::string> freed;
  bool allMarked = true;
};

class Probe : public TComponent {
public:
  // `marksItself`: the destructor starts with Destroying(), as a component that relies on the state
  // in its own destructor must when it may be freed on its own.
  Probe(TComponent *owner, std::string name, Registry &registry, bool marksItself = false)
      : TComponent(owner), name_(std::move(name)), registry_(registry), marksItself_(marksItself) {
    registry_.alive.push_back(this);
  }
  ~Probe() override {
    if (marksItself_)
      Destroying();
    for (TComponent *c : registry_.alive)
      if (!c->hasState(csDestroying))
        registry_.allMarked = false;
    registry_.freed.push_back(name_);
    auto &alive = registry_.alive;
    alive.erase(std::find(alive.begin(), alive.end(), this));
  }

private:
  std::string name_;
  Registry &registry_;
  bool marksItself_;
};

TEST(Component, OwnerFreesWhatItOwnsNewestFirstAfterMarkingEverything) {
  Registry registry;
  auto *root = new TComponent(nullptr);
  registry.alive.push_back(root);
  auto *a = new Probe(root, "a", registry);
  new Probe(a, "a1", registry);
  new Probe(a, "a2", registry);
  auto *b = new Probe(root, "b", registry);
  new Probe(b, "b1", registry);
  ASSERT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(root->Components(0), a);
  EXPECT_EQ(root->Components(1), b);
  EXPECT_EQ(b->Owner(), root);

  delete root;
  // A probe logs itself before the base destructor frees what it owns.
  EXPECT_EQ(registry.freed, (std::vector<std::string>{"b", "b1", "a", "a2", "a1"}));
  EXPECT_EQ(registry.alive, std::vector<TComponent *>{root});
  EXPECT_TRUE(registry.allMarked);
}

TEST(Component, ChildFreedOnItsOwnLeavesItsOwner) {
  Registry registry;
  TComponent root(nullptr);
  auto *a = new Probe(&root, "a", registry, true);
  auto *b = new TComponent(&root);
  new Probe(a, "a1", registry);

  delete a;
  EXPECT_EQ(registry.freed, (std::vector<std::string>{"a", "a1"}));
  EXPECT_TRUE(registry.allMarked);
  ASSERT_EQ(root.ComponentCount(), 1);
  EXPECT_EQ(root.Components(0), b);
  EXPECT_FALSE(root.hasState(csDestroying)); // marking reaches down, never up
  EXPECT_FALSE(b->hasState(csDestroying));
}

TEST(Component, DestroyingMarksOnlyWhatItOwns) {
  TComponent root(nullptr);
  auto *a = new TComponent(&root);
  auto *a1 = new TComponent(a);
  auto *b = new TComponent(&root);
  a->Destroying();
  EXPECT_TRUE(a->hasState(csDestroying));
  EXPECT_TRUE(a1->hasState(csDestroying));
  EXPECT_FALSE(root.hasState(csDestroying));
  EXPECT_FALSE(b->hasState(csDestroying));
}

TEST(Component, LoadedEndsLoadingAndKeepsDesigning) {
  TComponent c(nullptr);
  c.setLoading(true);
  c.setDesigning(true);
  EXPECT_EQ(c.ComponentState(), unsigned{csLoading | csDesigning});
  c.Loaded();
  EXPECT_EQ(c.ComponentState(), unsigned{csDesigning});
  c.setDesigning(false);
  EXPECT_EQ(c.ComponentState(), 0u);
}

} // namespace
