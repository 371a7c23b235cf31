package com.orvanti.toolbox.corvex.tarn;

import java.util.List;

/** Describes a component to deploy: where its functions live and which of them are public. */
public interface TarnComponentDefinition {
    String getWorkingDirectory();

    /** Further directories searched for function executables, relative ones against the working directory. */
    List<String> getVornakPath();

    List<String> getPublicFunctions();
}
