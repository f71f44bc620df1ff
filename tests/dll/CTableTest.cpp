// A C caller of the table: the walk lives in CTableWalk.c, compiled as C.
#include <gtest/gtest.h>

#include <memory>

#include "CTableWalk.h"
#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "ostrim/ApiDllExport.h"

#if defined(OSTRIM_LAYOUT_ASSERT) || defined(OSTRIM_LAYOUT_CAT) || defined(OSTRIM_LAYOUT_CAT2)
#error "ApiDllTypes.h leaks its layout-check macros"
#endif

extern "C" int ostrim_c99_table_size(void);
extern "C" int ostrim_c89_table_size(void);

// The stub adds up the "v" of each "arg" child and answers with the total. The walk sends 40 and
// 2, so it expects "42" back as "sum".
TEST(CTable, CWalksAnInMemoryTreeThroughTheTable) {
    auto stub = std::make_shared<ostrim_test::RecordingStub>([](const ostrim_test::StubCall& call) {
        long sum = 0;
        for (const auto& arg : call.request->GetSubObjs("arg")) sum += std::stol(arg->GetAttr("v"));
        call.response->SetAttr("sum", std::to_string(sum));
    });
    auto inproc = std::make_shared<ostrim::InProcInvokerImpl>(
        stub, std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
    const _ostrim_handle_t* invoker = ostrim::AddInvoker(inproc);
    EXPECT_EQ(ostrim_c_table_walk(invoker), 0) << "failed check at line of CTableWalk.c";
    EXPECT_EQ(stub->Calls().size(), 1u);
    _ostrim_vtable_t t;
    ostrim::FillVtable(&t);
    // The walk only borrows the invoker handle. A status of 0 here shows that its registration
    // survived the walk and is given back by this test.
    EXPECT_EQ(t.Invoker_Dtr(invoker), 0);
    // 88 bytes is eleven pointers of 8 bytes, and both C dialects must agree on it.
    EXPECT_EQ(ostrim_c99_table_size(), 88);
    EXPECT_EQ(ostrim_c89_table_size(), 88);
}
