// Adam over one flat vector of single-precision parameters.
//
// The bias correction of both moments is folded into the step size:
//   alpha_t = alpha * sqrt(1 - beta2^t) / (1 - beta1^t)
//   m = beta1 m + (1 - beta1) g,   v = beta2 v + (1 - beta2) g^2
//   p = p - alpha_t m / (sqrt(v) + epsilon)
#pragma once

struct AdamOptimizer {
    float alpha;    // learning rate, read on every update
    float beta1;    // decay of the first moment
    float beta2;    // decay of the second moment
    float epsilon;  // added to sqrt(v) in the denominator
    int t;          // updates made so far
    int param_size; // length of the parameter, gradient and moment vectors
    float *m;       // first moments, owned
    float *v;       // second moments, owned
};

// Creates an optimiser with t = 0 and zero moments. Never returns null: the
// platform's allocator panics when memory runs out.
AdamOptimizer *adam_init(int param_size, float alpha, float beta1, float beta2, float epsilon);

// One Adam step: reads gradients, updates params, m, v and t. The caller may
// change alpha, beta1, beta2 and epsilon between updates.
void adam_update(AdamOptimizer *optimizer, float *params, float *gradients);

// Releases the optimiser and its moments; null is ignored.
void adam_free(AdamOptimizer *optimizer);
