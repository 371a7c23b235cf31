package com.orvanti.toolbox.corvex.tarn;

import java.util.List;
import java.util.Objects;

/** A plain, immutable component definition. */
public final class ComponentDefinition implements TarnComponentDefinition {
    private final String workingDirectory;
    private final List<String> vornakPath;
    private final List<String> publicFunctions;

    /**
     * A definition from copies of its parts.
     *
     * @param workingDirectory the directory the functions run in
     * @param vornakPath further directories searched for function executables
     * @param publicFunctions the names of the functions callable over HTTP
     * @throws NullPointerException when an argument or a list element is null
     */
    public ComponentDefinition(String workingDirectory, List<String> vornakPath, List<String> publicFunctions) {
        this.workingDirectory = Objects.requireNonNull(workingDirectory, "workingDirectory");
        this.vornakPath = List.copyOf(vornakPath);
        this.publicFunctions = List.copyOf(publicFunctions);
    }

    @Override
    public String getWorkingDirectory() {
        return workingDirectory;
    }

    @Override
    public List<String> getVornakPath() {
        return vornakPath;
    }

    @Override
    public List<String> getPublicFunctions() {
        return publicFunctions;
    }
}
