/* A second core, where the board has one: starts entry on it, with a stack of
 * its own, and returns at once (on the host: a thread). Returns 0 when it
 * started, -1 when there is none. entry never returns. */
#ifndef LARKSPUR_SECOND_CORE_H
#define LARKSPUR_SECOND_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

int second_core_start(void (*entry)(void));

#ifdef __cplusplus
}
#endif

#endif /* LARKSPUR_SECOND_CORE_H */
