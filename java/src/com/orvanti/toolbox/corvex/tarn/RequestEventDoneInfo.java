package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.util.List;

/** A request is done: its results, or the error it failed with. */
public interface RequestEventDoneInfo {
    long getRequestId();

    /** The error, or null when the request succeeded. */
    ErrorInfo getError();

    List<VkArrayRef> getResults();

    /** The size in bytes of each result's data, in result order. */
    List<Long> getResultSizes();
}
