/* The learner's build settings: compile definitions of the library (CMake:
 * LARKSPUR_STREAM_WINDOW, ..._HIDDEN, ...), each with its default. Those that
 * fix memory (the window, the hidden units, the linear models' order) and
 * the state's meaning (epochs, rate) are build settings; the coverage,
 * anomaly factor and checkpoint interval here are only the defaults of the
 * configuration given at run time (lks_config). For C and C++ alike. */
#ifndef LARKSPUR_STREAM_SETTINGS_H
#define LARKSPUR_STREAM_SETTINGS_H

#ifndef LARKSPUR_STREAM_WINDOW
#define LARKSPUR_STREAM_WINDOW 48
#endif
#ifndef LARKSPUR_STREAM_EPOCHS
#define LARKSPUR_STREAM_EPOCHS 2
#endif
#ifndef LARKSPUR_STREAM_RATE
#define LARKSPUR_STREAM_RATE 0.002f
#endif
#ifndef LARKSPUR_STREAM_HIDDEN
#define LARKSPUR_STREAM_HIDDEN 16
#endif
#ifndef LARKSPUR_STREAM_CHECKPOINT_EVERY
#define LARKSPUR_STREAM_CHECKPOINT_EVERY 3600
#endif
#ifndef LARKSPUR_STREAM_COVERAGE
#define LARKSPUR_STREAM_COVERAGE 90
#endif
#ifndef LARKSPUR_STREAM_ANOMALY_FACTOR
#define LARKSPUR_STREAM_ANOMALY_FACTOR 2.0f
#endif
#ifndef LARKSPUR_STREAM_EVENT_LIMIT
#define LARKSPUR_STREAM_EVENT_LIMIT 200
#endif
#ifndef LARKSPUR_STREAM_BUDGET
#define LARKSPUR_STREAM_BUDGET 0
#endif
#ifndef LARKSPUR_STREAM_CORES
#define LARKSPUR_STREAM_CORES 1
#endif
#ifndef LARKSPUR_STREAM_CHANNELS
#define LARKSPUR_STREAM_CHANNELS 1
#endif
#ifndef LARKSPUR_STREAM_HORIZON
#define LARKSPUR_STREAM_HORIZON 1
#endif
#ifndef LARKSPUR_STREAM_AHEAD_EVERY
#define LARKSPUR_STREAM_AHEAD_EVERY 0
#endif
#ifndef LARKSPUR_STREAM_LEARN_ANOMALIES
#define LARKSPUR_STREAM_LEARN_ANOMALIES 0
#endif
#ifndef LARKSPUR_STREAM_INTERVAL_MEMORY
#define LARKSPUR_STREAM_INTERVAL_MEMORY 50
#endif
#ifndef LARKSPUR_STREAM_AR_ORDER
#define LARKSPUR_STREAM_AR_ORDER 32
#endif
#ifndef LARKSPUR_STREAM_LINEAR_MEMORY
#define LARKSPUR_STREAM_LINEAR_MEMORY 4096
#endif
#ifndef LARKSPUR_STREAM_LINEAR_RIDGE
#define LARKSPUR_STREAM_LINEAR_RIDGE 1e-4f
#endif
#ifndef LARKSPUR_STREAM_STATS_MEMORY
#define LARKSPUR_STREAM_STATS_MEMORY 4096
#endif
#ifndef LARKSPUR_STREAM_COMBINATION_MEMORY
#define LARKSPUR_STREAM_COMBINATION_MEMORY 30
#endif

#endif /* LARKSPUR_STREAM_SETTINGS_H */
