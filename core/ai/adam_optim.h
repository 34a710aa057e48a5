/* Adam over one flat vector of single-precision parameters. For C and C++ alike.
 *
 * The bias correction of both moments is folded into the step size:
 *   alpha_t = alpha * sqrt(1 - beta2^t) / (1 - beta1^t)
 *   m = beta1 m + (1 - beta1) g,   v = beta2 v + (1 - beta2) g^2
 *   p = p - alpha_t m / (sqrt(v) + epsilon)
 *
 * Misuse stops the firmware through its panic(fmt, ...), with a text naming the
 * function and the value: a negative size or no memory left in adam_init,
 * a null optimiser or vector in adam_update. Gradients are never checked: NaN
 * and infinities flow into the moments and the parameters.
 */
#ifndef LARKSPUR_AI_ADAM_OPTIM_H
#define LARKSPUR_AI_ADAM_OPTIM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AdamOptimizer {
    float alpha;    /* learning rate, read on every update */
    float beta1;    /* decay of the first moment */
    float beta2;    /* decay of the second moment */
    float epsilon;  /* added to sqrt(v) in the denominator */
    int t;          /* updates made so far, up to INT_MAX where it stays */
    int param_size; /* length of the parameter, gradient and moment vectors */
    float *m;       /* first moments, owned */
    float *v;       /* second moments, owned */
} AdamOptimizer;

/* Creates an optimiser with t = 0 and zero moments, from the heap (malloc and
 * calloc). Never returns null. */
AdamOptimizer *adam_init(int param_size, float alpha, float beta1, float beta2, float epsilon);

/* One Adam step: reads gradients, updates params, m, v and t. The caller may
 * change alpha, beta1, beta2 and epsilon between updates. */
void adam_update(AdamOptimizer *optimizer, float *params, float *gradients);

/* Releases the optimiser and its moments; null is ignored. */
void adam_free(AdamOptimizer *optimizer);

#ifdef __cplusplus
}
#endif

#endif /* LARKSPUR_AI_ADAM_OPTIM_H */
