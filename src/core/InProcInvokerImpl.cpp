#include "ostrim/InProcInvokerImpl.h"

#include "ostrim/SimpleMapData.h"

namespace ostrim {

InProcInvokerImpl::InProcInvokerImpl(const StubPtr& root, const SerializerPtr& serializer,
                                     const GeneratorPtr& generator)
    : dispatcher_(root, serializer), generator_(generator) {}

InProcInvokerImpl::~InProcInvokerImpl() = default;

DataPtr InProcInvokerImpl::CreateContainer() { return DataPtr(new SimpleMapData()); }

DataPtr InProcInvokerImpl::Invoke(const DataPtr& request) {
    DataPtr response = CreateContainer();
    dispatcher_.Dispatch(request, response);
    return response;
}

GeneratorPtr InProcInvokerImpl::GetExceptionGenerator() const { return generator_; }

std::uint64_t InProcInvokerImpl::GetRootHandle() { return dispatcher_.GetRootHandle(); }

InvokeDispatcher& InProcInvokerImpl::GetDispatcher() { return dispatcher_; }

}  // namespace ostrim
