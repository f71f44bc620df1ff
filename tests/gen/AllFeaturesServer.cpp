// The all-features server as a program of its own, for the child-process,
// pool and remote cases of the transports test.
#include "AllFeaturesImpl.h"
#include "ostrim/StdioServer.h"

int main() { return ostrim::ServeOnStdio(gentest_impl::MakeRoot(), gentest_impl::Serializer()); }
