// Server-side adapter, implemented by generated code: writes a caught
// exception into the "__exception_obj" node of a response. Held by each
// dispatcher; may be called from several threads at once.
#ifndef OSTRIM_IAPIEXCEPTIONSERIALIZER_H
#define OSTRIM_IAPIEXCEPTIONSERIALIZER_H

#include <exception>
#include <memory>

#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API IApiExceptionSerializer {
public:
    // `e` keeps its dynamic type; `node` is new and empty.
    virtual void SerializeException(const std::exception& e, const DataPtr& node) = 0;
    virtual ~IApiExceptionSerializer();
};

using SerializerPtr = std::shared_ptr<IApiExceptionSerializer>;

}  // namespace ostrim

#endif
