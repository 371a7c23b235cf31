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

    public InProcessRequestEventStartInfo(long requestId, String functionPath, int resultCount) {
        this.requestId = requestId;
        this.functionPath = functionPath;
        this.resultCount = resultCount;
    }

    public void addVkArrayRef(VkArrayRef array, long sizeInBytes) {
        arguments.add(array);
        sizes.add(sizeInBytes);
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
