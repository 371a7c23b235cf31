package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.util.List;

/** A request is done: its results, or the error it failed with. */
public interface RequestEventDoneInfo {
    /**
     * The request's number, the same as in its start event.
     *
     * @return the request id
     */
    long getRequestId();

    /**
     * The error the request failed with.
     *
     * @return the error, or null when the request succeeded
     */
    ErrorInfo getError();

    /**
     * The function's results, in order; empty when the request failed.
     *
     * @return the results, unmodifiable
     */
    List<VkArrayRef> getResults();

    /**
     * The size in bytes of each result's data, in result order.
     *
     * @return the sizes, unmodifiable
     */
    List<Long> getResultSizes();
}
