/* Duktape as shipped by the system, with the execution timeout check switched on so that a page
 * script that never ends can be stopped by the script host. */
#if !defined(YK_DUK_CONFIG_H_INCLUDED)
#define YK_DUK_CONFIG_H_INCLUDED

#include YK_DUK_SYSTEM_CONFIG

#if defined(__cplusplus)
extern "C" {
#endif
duk_bool_t ykDukExecTimeout(void *udata);
#if defined(__cplusplus)
}
#endif

#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) ykDukExecTimeout(udata)

#endif
