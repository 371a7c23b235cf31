package com.orvanti.toolbox.corvex.tarn;

import com.orvanti.zunji.types.VkArrayRef;
import java.util.List;

/** A request has started: which function, with which arguments. */
public interface RequestEventStartInfo {
    /**
     * The request's number; its done event carries the same.
     *
     * @return the request id
     */
    long getRequestId();

    /**
     * The function called, as "component/function".
     *
     * @return the function path
     */
    String getFunctionPath();

    /**
     * How many results the caller asked for.
     *
     * @return the result count
     */
    int getResultCount();

    /**
     * The call's arguments, in order.
     *
     * @return the arguments, unmodifiable
     */
    List<VkArrayRef> getArguments();

    /**
     * The size in bytes of each argument's data, in argument order.
     *
     * @return the sizes, unmodifiable
     */
    List<Long> getArgumentSizes();
}
