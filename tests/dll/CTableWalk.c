/* Compiled as C: fills a table with the C entry point and drives an
 * in-memory tree and an invoker through it. Returns 0, or the line of the
 * first check that failed. */
#include <stdio.h>
#include <string.h>

#include "ostrim/ApiDllTypes.h"

#include "CTableWalk.h"

/* Returns from the function that uses it, so it fits only in functions returning int. The do/while
   keeps it a single statement. */
#define CHECK(cond)                   \
    do {                              \
        if (!(cond)) return __LINE__; \
    } while (0)

typedef struct {
    const _ostrim_handle_t* handles[4];
    int count;
} HandleList;

/* The count goes on rising after the array is full, so five handles leave four stored and a count
   of 5, which a count check still notices. */
static void CollectHandle(void* context, const _ostrim_handle_t* handle) {
    HandleList* list = (HandleList*)context;
    if (list->count < 4) list->handles[list->count] = handle;
    list->count++;
}

typedef struct {
    char text[64];
    int calls;
} Text;

/* Keeps its own copy, cut to 63 characters and a terminator. The call counter tells "no value
   delivered" from "empty value delivered". */
static void CopyText(void* context, const char* value) {
    Text* text = (Text*)context;
    snprintf(text->text, sizeof text->text, "%s", value);
    text->calls++;
}

int ostrim_c_table_walk(const _ostrim_handle_t* invoker) {
    _ostrim_vtable_t t;
    unsigned long root = 0;
    const _ostrim_handle_t* request = NULL;
    const _ostrim_handle_t* response = NULL;
    char number[32];
    HandleList args = {{NULL}, 0};
    Text text = {"", 0};
    int has = -1;
    int i;

    memset(&t, 0, sizeof t);
    Ostrim_FillVtable(&t);
    CHECK(t.Invoker_GetRootHandle(invoker, &root) == 0 && root != 0);
    CHECK(t.Invoker_CreateContainer(invoker, &request) == 0 && request != NULL);
    snprintf(number, sizeof number, "%lu", root);
    CHECK(t.Data_SetAttr(request, "__handle", number) == 0);
    CHECK(t.Data_SetAttr(request, "__method", "sum") == 0);
    for (i = 0; i < 2; ++i) {
        /* A fresh list for each pass, so the new child is always handles[0] and the count must be
           exactly 1. */
        HandleList added = {{NULL}, 0};
        CHECK(t.Data_AddSubObj(request, "arg", &added, CollectHandle) == 0 && added.count == 1);
        CHECK(t.Data_SetAttr(added.handles[0], "v", i == 0 ? "40" : "2") == 0);
        /* Gives back only the handle. The child stays in the tree, as the count of two below
           shows. */
        CHECK(t.Data_Dtr(added.handles[0]) == 0);
    }
    CHECK(t.Data_HasSubObj(request, "arg", &has) == 0 && has == 1);
    CHECK(t.Data_HasAttr(request, "missing", &has) == 0 && has == 0);
    /* A missing attribute gives status 1 without a callback, so the counter is still 0 for the
       read of "v" below. */
    CHECK(t.Data_GetAttr(request, "missing", &text, CopyText) == 1 && text.calls == 0);
    CHECK(t.Data_GetSubObjs(request, "arg", &args, CollectHandle) == 0 && args.count == 2);
    /* Children come back in the order they were added, so the second one holds "2". */
    CHECK(t.Data_GetAttr(args.handles[1], "v", &text, CopyText) == 0);
    CHECK(text.calls == 1 && strcmp(text.text, "2") == 0);
    CHECK(t.Data_Dtr(args.handles[0]) == 0 && t.Data_Dtr(args.handles[1]) == 0);

    CHECK(t.Invoker_Invoke(invoker, request, &response) == 0 && response != NULL);
    CHECK(t.Data_GetAttr(response, "sum", &text, CopyText) == 0 && strcmp(text.text, "42") == 0);
    CHECK(t.Data_Dtr(response) == 0);
    CHECK(t.Data_Dtr(request) == 0);
    /* The handle is already released, so a second release must report 1. */
    CHECK(t.Data_Dtr(request) == 1);
    return 0;
}
