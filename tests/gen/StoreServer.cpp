// Serves the generated Store over standard input and output.
#include "StoreImpl.h"
#include "ostrim/StdioServer.h"

int main() {
    return ostrim::ServeOnStdio(gen::test::MakeStoreStub(std::make_shared<gen_test::StoreImpl>()),
                                gen::test::Store::ExceptionSerializer());
}
