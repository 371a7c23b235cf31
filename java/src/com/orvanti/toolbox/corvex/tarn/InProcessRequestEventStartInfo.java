package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/** The start of a request served by an in-process server; built by the native library. */
public final class InProcessRequestEventStartInfo implements RequestEventStartInfo {
    private final long requestId;
    private final String functionPath;
    private final int resultCount;
    private final List<VkArrayRef> arguments = new ArrayList<>();
    private final List<Long> sizes = new ArrayList<>();

    /**
     * An event without arguments yet; the native library adds them with {@link #addVkArrayRef}.
     *
     * @param requestId the request's number, shared with its done event
     * @param functionPath "component/function"
     * @param resultCount how many results the caller asked for
     */
    public InProcessRequestEventStartInfo(long requestId, String functionPath, int resultCount) {
        this.requestId = requestId;
        this.functionPath = functionPath;
        this.resultCount = resultCount;
    }

    /**
     * Appends one argument; called by the native library while it builds the event.
     *
     * @param array the argument
     * @param sizeInBytes the size of its data
     */
    public void addVkArrayRef(VkArrayRef array, long sizeInBytes) {
        arguments.add(array);
        sizes.add(sizeInBytes);
    }

    // Another listener's own event object, sharing the immutable arrays.
    InProcessRequestEventStartInfo copy() {
        InProcessRequestEventStartInfo c = new InProcessRequestEventStartInfo(requestId, functionPath, resultCount);
        c.arguments.addAll(arguments);
        c.sizes.addAll(sizes);
        return c;
    }

    @Override
    public long getRequestId() {
        return requestId;
    }

    @Override
    public String getFunctionPath() {
        return functionPath;
    }

    @Override
    public int getResultCount() {
        return resultCount;
    }

    @Override
    public List<VkArrayRef> getArguments() {
        return Collections.unmodifiableList(arguments);
    }

    @Override
    public List<Long> getArgumentSizes() {
        return Collections.unmodifiableList(sizes);
    }

    @Override
    public String toString() {
        return "request " + requestId + " start " + functionPath + " args=" + arguments + " resultCount=" + resultCount;
    }
}
