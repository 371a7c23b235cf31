package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.util.List;

/** A request has started: which function, with which arguments. */
public interface RequestEventStartInfo {
    long getRequestId();

    /** "component/function". */
    String getFunctionPath();

    int getResultCount();

    List<VkArrayRef> getArguments();

    /** The size in bytes of each argument's data, in argument order. */
    List<Long> getArgumentSizes();
}
