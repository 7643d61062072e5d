'use strict';

// The page's stylesheet is generated from the class names in the template and
// the page logic; dark variants follow the browser's colour-scheme preference.
module.exports = {
  content: ['./www/index.html', './www/js/app.js'],
  darkMode: 'media',
  theme: {
    extend: {},
  },
  plugins: [],
};
