#!/usr/bin/env python3
# Mean and, as a second result, the population standard deviation of the
# numbers in its argument, whatever its shape. Warm: one process serves
# every call.
#   {"args":[[[1,2],[3,4]]],"resultCount":2} -> {"results":[2.5,1.118033988749895]}
# A char argument raises TypeError; an empty one, the statistics module's
# StatisticsError. Either answers 500 with the Python traceback as stack.
import statistics

import tarn_function


def numbers(x):
    if x.kind == "char":
        raise TypeError("stats takes numbers, not text: %r" % x.text())
    return [float(v) for v in x.data]


def stats(x, *, result_count=1):
    values = numbers(x)
    mean = statistics.fmean(values)
    if result_count < 2:
        return mean
    return mean, statistics.pstdev(values, mean)


tarn_function.serve(stats)
