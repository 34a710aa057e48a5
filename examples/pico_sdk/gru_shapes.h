/* The network this application trains, named once: main.c sizes its arrays
 * from it, and larkspur's library compiles a path with these sizes fixed
 * (LARKSPUR_AI_SHAPES_HEADER names this file in CMakeLists.txt). */
#ifndef GRU_SHAPES_H
#define GRU_SHAPES_H

#define MODEL_INPUTS 1   /* I: this step's sample */
#define MODEL_HIDDEN 12  /* H */
#define MODEL_OUTPUTS 2  /* O: the next two samples */

/* Every shape listed here gets its own compiled path; any other shape still
 * runs, on the general path, with the same results. */
#define GRU_FAST_SHAPES(SHAPE) SHAPE(MODEL_INPUTS, MODEL_HIDDEN, MODEL_OUTPUTS)

#endif
