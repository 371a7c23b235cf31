package com.orvanti.toolbox.corvex.tarn;

import java.util.List;

/**
 * Describes a component to deploy: where its functions live and which of them are public. The
 * proxy reads it once, when the component is added.
 */
public interface TarnComponentDefinition {
    /**
     * The directory the functions run in, and the first place their executables are looked for.
     *
     * @return the working directory
     */
    String getWorkingDirectory();

    /**
     * Further directories searched for function executables, relative ones against the working
     * directory.
     *
     * @return the search path
     */
    List<String> getVornakPath();

    /**
     * The names of the functions callable over HTTP.
     *
     * @return the public function names
     */
    List<String> getPublicFunctions();
}
