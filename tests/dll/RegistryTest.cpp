// ObjContainer on its own: one reference per object, one receipt per
// delivery, unknown handles, and releasing outside the lock, also when the
// registry itself goes.
#include <gtest/gtest.h>

#include <memory>

#include "DllTestUtil.h"
#include "ostrim/ApiDllExport.h"
#include "ostrim/SimpleMapData.h"

using ostrim::DataPtr;
using ostrim::ObjContainer;
using ostrim_test::HandleOf;
using ostrim_test::MessageOf;

TEST(ObjContainer, OneReferencePerObjectOneReceiptPerPushAndUnknownHandlesThrow) {
    ObjContainer<ostrim::IData> registry;
    DataPtr tree = std::make_shared<ostrim::SimpleMapData>();
    const _ostrim_handle_t* handle = registry.Push(tree);
    EXPECT_EQ(handle, HandleOf(tree.get()));
    EXPECT_EQ(registry.Push(tree), handle);
    EXPECT_EQ(tree.use_count(), 2);  // ours and the registry's one
    EXPECT_EQ(registry.Get(handle), tree);
    // Two pushes, two receipts: the first Pop leaves the registration.
    EXPECT_EQ(registry.Pop(handle), tree);
    EXPECT_EQ(tree.use_count(), 2);
    EXPECT_EQ(registry.Get(handle), tree);
    EXPECT_EQ(registry.Pop(handle), tree);
    EXPECT_EQ(tree.use_count(), 1);

    const std::string unknown = "Invalid data container handle.";
    EXPECT_EQ(MessageOf([&] { registry.Pop(handle); }), unknown);
    EXPECT_EQ(MessageOf([&] { registry.Get(handle); }), unknown);
    EXPECT_EQ(MessageOf([&] { registry.Get(nullptr); }), unknown);
    // Registering nothing would make the null handle known.
    EXPECT_EQ(MessageOf([&] { registry.Push(nullptr); }), "Null object cannot be registered.");
    EXPECT_EQ(MessageOf([&] { registry.Get(nullptr); }), unknown);
}

TEST(ObjContainer, GetKeepsTheObjectAliveAfterAPop) {
    ObjContainer<ostrim::IData> registry;
    const _ostrim_handle_t* handle = registry.Push(std::make_shared<ostrim::SimpleMapData>());
    DataPtr held = registry.Get(handle);
    registry.Pop(handle);
    held->SetAttr("still", "alive");
    EXPECT_EQ(held->GetAttr("still"), "alive");
}

namespace {

// Registers a successor in the same registry from its destructor, a
// chain of `depth` objects, each counted when it goes.
class Chained : public ostrim::SimpleMapData {
public:
    Chained(ObjContainer<ostrim::IData>* registry, int depth, int* destroyed)
        : registry_(registry), depth_(depth), destroyed_(destroyed) {}
    ~Chained() override {
        ++*destroyed_;
        if (depth_ > 0)
            registry_->Push(std::make_shared<Chained>(registry_, depth_ - 1, destroyed_));
    }

private:
    ObjContainer<ostrim::IData>* registry_;
    int depth_;
    int* destroyed_;
};

}  // namespace

TEST(ObjContainer, DestroyingTheRegistryReleasesEverythingEvenWhatDestructorsAdd) {
    int destroyed = 0;
    {
        ObjContainer<ostrim::IData> registry;
        registry.Push(std::make_shared<Chained>(&registry, 3, &destroyed));
        registry.Push(std::make_shared<Chained>(&registry, 0, &destroyed));
    }
    EXPECT_EQ(destroyed, 5);
}
