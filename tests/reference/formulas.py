"""Pure-Python oracles for the neural-network formulas.

Each function repeats the module's operation order exactly, in Python floats (IEEE 754
doubles with the same C runtime `exp`, `log`, `pow` behind `math`), so sequential results
can be compared bit for bit. Inputs are plain lists; nothing is written in place.
"""

import math

LOG_CLAMP_MIN = 1e-15
LOG_CLAMP_MAX = 0.999999999999999


def softmax_row(row):
    m = -math.inf
    for x in row:
        if x > m:
            m = x
    out = []
    s = 0.0
    for x in row:
        e = _exp(x - m)
        out.append(e)
        s = s + e
    return [_div(e, s) for e in out]


def softmax(rows):
    return [softmax_row(r) for r in rows]


def softmax_cross_entropy(rows, targets):
    """Returns (mean loss, gradient rows)."""
    grad = []
    losses = []
    for row, t in zip(rows, targets):
        g = softmax_row(row)
        p = g[t]
        g[t] = p - 1.0
        q = p if p > LOG_CLAMP_MIN else LOG_CLAMP_MIN
        losses.append(-math.log(q))
        grad.append(g)
    s = -0.0
    for loss in losses:
        s = s + loss
    b = float(len(rows))
    grad = [[_div(x, b) for x in g] for g in grad]
    return _div(s, b), grad


def one_hot(indices, num_classes):
    out = [[0.0] * num_classes for _ in indices]
    for i, k in enumerate(indices):
        out[i][k] = 1.0
    return out


def clamp(p):
    if p < LOG_CLAMP_MIN:
        return LOG_CLAMP_MIN
    if p > LOG_CLAMP_MAX:
        return LOG_CLAMP_MAX
    return p


def _mse_term(p, t):
    return (p - t) * (p - t)


def _mae_term(p, t):
    return abs(p - t)


def _bce_term(p, t):
    q = clamp(p)
    return (_log(1.0 - q) * (1.0 - t)) + (_log(q) * t)


def _cce_term(p, t):
    q = clamp(p)
    return -(_log(q) * t)


LOSS_TERMS = {
    "mse_loss": _mse_term,
    "mae_loss": _mae_term,
    "bce_loss": _bce_term,
    "categorical_cross_entropy": _cce_term,
}


def sum_loss_terms(name, predictions, targets):
    s = -0.0
    term = LOSS_TERMS[name]
    for p, t in zip(predictions, targets):
        s = s + term(p, t)
    return s


def loss(name, predictions, targets):
    s = sum_loss_terms(name, predictions, targets)
    n = float(len(predictions))
    if name == "bce_loss":
        return _div(-s, n)
    return _div(s, n)


def sgd_momentum_step(params, grads, velocity, lr, momentum):
    """Returns (new params, new velocity)."""
    new_p, new_v = [], []
    for p, g, v in zip(params, grads, velocity):
        v2 = (momentum * v) + g
        new_v.append(v2)
        new_p.append(p - (v2 * lr))
    return new_p, new_v


def adam_step(params, grads, m, v, lr=0.001, beta1=0.9, beta2=0.999, eps=1e-8, t=1):
    """Returns (new params, new m, new v)."""
    tf = float(t)
    c1 = 1.0 - _pow(beta1, tf)
    c2 = 1.0 - _pow(beta2, tf)
    new_p, new_m, new_v = [], [], []
    for p, g, mi, vi in zip(params, grads, m, v):
        m2 = ((1.0 - beta1) * g) + (mi * beta1)
        v2 = (((1.0 - beta2) * g) * g) + (vi * beta2)
        s = _div(_div(m2, c1) * lr, _sqrt(_div(v2, c2)) + eps)
        new_m.append(m2)
        new_v.append(v2)
        new_p.append(p - s)
    return new_p, new_m, new_v


def sum_of_squares(grads):
    s = -0.0
    for g in grads:
        s = (g * g) + s
    return s


def clip_grad_norm(grads, max_norm, s=None):
    """Returns (norm, new grads). `s` replaces the sequential sum of squares when given
    (the pooled path groups its sum differently)."""
    if s is None:
        s = sum_of_squares(grads)
    norm = _sqrt(s)
    if s > 0 and norm > max_norm:
        scale = _div(max_norm, norm)
        return norm, [g * scale for g in grads]
    return norm, list(grads)


# IEEE 754 semantics where Python's own operators raise instead.


def _div(a, b):
    if b == 0.0:
        if a != a or a == 0.0:
            return math.nan
        sign = math.copysign(1.0, a) * math.copysign(1.0, b)
        return math.copysign(math.inf, sign)
    return a / b


def _exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _log(x):
    if x != x:
        return x
    if x == 0.0:
        return -math.inf
    if x < 0.0:
        return math.nan
    return math.log(x)


def _sqrt(x):
    if x != x or x < 0.0:
        return math.nan
    return math.sqrt(x)


def _pow(x, y):
    odd = float(y).is_integer() and abs(y) < 2.0**53 and int(y) % 2 == 1
    try:
        return math.pow(x, y)
    except OverflowError:
        return -math.inf if x < 0 and odd else math.inf
    except ValueError:
        if x == 0.0:  # pole: 0 ** negative
            return math.copysign(math.inf, x) if odd else math.inf
        return math.nan
