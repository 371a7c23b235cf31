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

    public InProcessRequestEventDoneInfo(long requestId, ErrorInfo error) {
        this.requestId = requestId;
        this.error = error;
    }

    public void addVkArrayRef(VkArrayRef array, long sizeInBytes) {
        results.add(array);
        sizes.add(sizeInBytes);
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
