// Umbrella header: every public header of the library.
#ifndef OSTRIM_OSTRIM_H
#define OSTRIM_OSTRIM_H

#include "ostrim/export.h"
#include "ostrim/ApiException.h"
#include "ostrim/TimeoutException.h"
#include "ostrim/IData.h"
#include "ostrim/ILogger.h"
#include "ostrim/IStub.h"
#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IInvoker.h"
#include "ostrim/SimpleMapData.h"
#include "ostrim/InvokeDispatcher.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/XmlData.h"
#include "ostrim/base64.h"
#include "ostrim/IoDev.h"
#include "ostrim/Pipe.h"
#include "ostrim/ProcessExitCode.h"
#include "ostrim/Process.h"
#include "ostrim/StdioIoDev.h"
#include "ostrim/ApiService.h"
#include "ostrim/StdioServer.h"
#include "ostrim/StreamedXmlInvokerImpl.h"
#include "ostrim/ApiClientInvoker.h"

#endif
