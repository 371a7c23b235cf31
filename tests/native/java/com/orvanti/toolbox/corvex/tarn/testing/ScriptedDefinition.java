package com.orvanti.toolbox.corvex.tarn.testing;

import java.util.ArrayList;
import java.util.List;

/** A component definition whose getters can return anything, throw, and record their calls. */
public final class ScriptedDefinition {
    public String workingDirectory = "/tmp";
    public List<Object> path = new ArrayList<>();
    public List<Object> functions = new ArrayList<>();
    public String throwIn = "";
    public final StringBuilder calls = new StringBuilder();

    private void called(String getter) {
        if (calls.length() > 0) {
            calls.append(',');
        }
        calls.append(getter);
        if (getter.equals(throwIn)) {
            throw new IllegalArgumentException("getter " + getter + " failed");
        }
    }

    public String getWorkingDirectory() {
        called("getWorkingDirectory");
        return workingDirectory;
    }

    @SuppressWarnings({"rawtypes"})
    public List getVornakPath() {
        called("getVornakPath");
        return path;
    }

    @SuppressWarnings({"rawtypes"})
    public List getPublicFunctions() {
        called("getPublicFunctions");
        return functions;
    }

    public String calls() {
        return calls.toString();
    }
}
