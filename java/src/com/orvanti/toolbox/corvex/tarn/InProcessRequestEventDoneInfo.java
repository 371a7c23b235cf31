package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/** The end of a request served by an in-process server; built by the native library. */
public final class InProcessRequestEventDoneInfo implements RequestEventDoneInfo {
    private final long requestId;
    private final ErrorInfo error;
    private final List<VkArrayRef> results = new ArrayList<>();
    private final List<Long> sizes = new ArrayList<>();

    /**
     * An event without results yet; the native library adds them with {@link #addVkArrayRef}.
     *
     * @param requestId the request's number, shared with its start event
     * @param error the error the request failed with, or null when it succeeded
     */
    public InProcessRequestEventDoneInfo(long requestId, ErrorInfo error) {
        this.requestId = requestId;
        this.error = error;
    }

    /**
     * Appends one result; called by the native library while it builds the event.
     *
     * @param array the result
     * @param sizeInBytes the size of its data
     */
    public void addVkArrayRef(VkArrayRef array, long sizeInBytes) {
        results.add(array);
        sizes.add(sizeInBytes);
    }

    // Another listener's own event object, sharing the immutable arrays.
    InProcessRequestEventDoneInfo copy() {
        InProcessRequestEventDoneInfo c = new InProcessRequestEventDoneInfo(requestId, error == null ? null : error.copy());
        c.results.addAll(results);
        c.sizes.addAll(sizes);
        return c;
    }

    @Override
    public long getRequestId() {
        return requestId;
    }

    @Override
    public ErrorInfo getError() {
        return error;
    }

    @Override
    public List<VkArrayRef> getResults() {
        return Collections.unmodifiableList(results);
    }

    @Override
    public List<Long> getResultSizes() {
        return Collections.unmodifiableList(sizes);
    }

    @Override
    public String toString() {
        return "request " + requestId + " done " + (error == null ? "results=" + results : "error=" + error);
    }
}
