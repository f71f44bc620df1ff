#include "ostrim/InProcInvokerImpl.h"

#include <memory>

#include "ostrim/CallScope.h"
#include "ostrim/SimpleMapData.h"
#include "scope/ReleaseCall.h"

namespace ostrim {

InProcInvokerImpl::InProcInvokerImpl(const StubPtr& root, const SerializerPtr& serializer,
                                     const GeneratorPtr& generator)
    : dispatcher_(root, serializer), generator_(generator) {}

InProcInvokerImpl::~InProcInvokerImpl() = default;

// One allocation for the node and its count instead of two: two of these
// per call (request and response) are a good part of an in-process call.
DataPtr InProcInvokerImpl::CreateContainer() { return std::make_shared<SimpleMapData>(); }

DataPtr InProcInvokerImpl::Invoke(const DataPtr& request) {
    const scope::CReleaseCall release(request.get());
    CCallScope::CheckCurrent();
    DataPtr response = CreateContainer();
    dispatcher_.Dispatch(request, response);
    return response;
}

GeneratorPtr InProcInvokerImpl::GetExceptionGenerator() const { return generator_; }

std::uint64_t InProcInvokerImpl::GetRootHandle() { return dispatcher_.GetRootHandle(); }

InvokeDispatcher& InProcInvokerImpl::GetDispatcher() { return dispatcher_; }

}  // namespace ostrim
